/*
 * Reads a long version list from a real file through ReadList's path form, where the section names
 * come from the Windows profile functions. It shows that no section is lost when the names outgrow
 * a small buffer, and that a missing file gives 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "index/server_version_list.h"
#include "test_env.h"

namespace upd {
namespace {

using test::TempFolder;
using test::WriteFileBytes;

TEST(ServerVersionListFile, ReadsEverySectionOfALongList) {
  // 1500 sections: their names take far more than the 10240 bytes a fixed buffer would hold.
  std::string text = "[base_folder_100]\r\nIsBaseVersion=1\r\nVersion=100\r\nProtocol=9\r\n";
  for (int v = 1; v <= 1500; ++v) {
    // Starting at 1001 keeps each number at four digits. A name then takes 18 characters and a
    // null, about 28500 bytes for all 1500.
    std::string n = std::to_string(1000 + v);
    text += "[update_folder_" + n + "]\r\nVersion=" + n + "\r\nProtocol=3\r\nFileName=update_" + n +
            ".tak\r\nCRC=-1\r\nFileSize=" + n + "\r\n";
  }
  TempFolder dir;
  WriteFileBytes(dir / "update2.ini", text);
  ServerVersionList list;
  ASSERT_EQ(list.ReadList((dir / "update2.ini").c_str()), 1);
  EXPECT_EQ(list.updateRecords.size(), 1500u);
  EXPECT_EQ(list.latestVersion, 2500);
  EXPECT_EQ(TextOf(list.baseFolder), "base_folder_100/");
  // The last section is the first to go missing when the list of names is cut short.
  const ServerUpdateVersion* last = list.FindUpdateByFileName("update_2500.tak");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->fileSize, 2500);
  EXPECT_EQ(TextOf(last->crc), "-1");
  EXPECT_EQ(list.ReadList((dir / "missing.ini").c_str()), 0);
}

}  // namespace
}  // namespace upd
