#include "env/restart_script.h"

#include <gtest/gtest.h>

#include <string>

#include "test_env.h"

#ifdef _WIN32
#include "common/messages.h"
#include "common/text.h"
#include "common/win_handles.h"
#include "env/local_folders.h"
#endif

namespace upd {
namespace {

using test::ReadFileBytes;
using test::TempFolder;

// The copy line: beside the target, then one rename over it.
std::string CopyLine(const std::string& source, const std::string& target) {
  // The && lets MOVE run after a successful COPY, so a copy that breaks off leaves the old target
  // in place and spoils just the .updnew file.
  return "\tCOPY \"" + source + "\" \"" + target + ".updnew\" && MOVE /Y \"" + target +
         ".updnew\" \"" + target + "\"";
}

// The line that makes the target's folder, then the retry loop.
std::string Block(int n, const std::string& source, const std::string& target) {
  std::string k = std::to_string(n);
  return "MD \"" + target.substr(0, target.rfind('\\')) + "\" 2> nul\r\n" + "SET VAR" + k +
         "=0\r\n:LOOP" + k + "\r\n\tSET /a VAR" + k + "+=1\r\n\tif %VAR" + k +
         "% EQU 3 GOTO SUCESS" + k + "\r\n" + CopyLine(source, target) +
         "\r\n\tif %ERRORLEVEL% EQU 0 GOTO SUCESS" + k +
         "\r\n\t\"%windir%\\system32\\ping\" 127.0.0.1 -n 3 -w 1000 > nul\r\nGOTO LOOP" + k +
         "\r\n:SUCESS" + k + "\r\n";
}

// START takes a first quoted argument as the window title, so the empty pair of quotes must stand
// before the quoted program path. The blank before the line end is part of the expected bytes.
const char kStart[] = "\r\nSTART \"\" \"C:\\Game\\launcher.exe\" /CONTINUE \r\n";

TEST(RestartScript, TwoBlocksAndTheStartLineByteForByte) {
  TempFolder tmp;
  // A longer old script must leave no tail behind.
  ASSERT_TRUE(test::WriteFileBytes(tmp / "updateself.bat", std::string(5000, 'x')));
  std::string script;
  ASSERT_TRUE(AppendCopyBlock(1, script, "D:\\dl\\UpdateDLL.dll", "C:\\Game\\UpdateDLL.dll"));
  ASSERT_TRUE(AppendCopyBlock(2, script, "D:\\my dl\\a b.exe", "C:\\Game Dir\\a b.exe"));
  ASSERT_TRUE(WriteRestartScript(script, tmp.Path(), "C:\\Game\\launcher.exe"));
  std::string expected = Block(1, "D:\\dl\\UpdateDLL.dll", "C:\\Game\\UpdateDLL.dll") +
                         Block(2, "D:\\my dl\\a b.exe", "C:\\Game Dir\\a b.exe") + kStart;
  EXPECT_EQ(script, expected);
  EXPECT_EQ(ReadFileBytes(tmp / "updateself.bat"), expected);
}

TEST(RestartScript, EmptyListGivesOnlyTheStartLine) {
  TempFolder tmp;
  std::string script;
  ASSERT_TRUE(WriteRestartScript(script, tmp.Path(), "C:\\Game\\launcher.exe"));
  EXPECT_EQ(ReadFileBytes(tmp / "updateself.bat"), kStart);
}

TEST(RestartScript, PathsCannotEscapeTheirQuotes) {
  struct Case {
    const char* path;
    const char* written;  // nullptr: refused
    const char* why;
  } cases[] = {
      {"C:\\a%PATH%b.dll", "\"C:\\a%%PATH%%b.dll\"", "percent stays literal"},
      {"C:\\x\" & del /q C:\\*.* & \".dll", nullptr, "double quote ends the quoting"},
      {"C:\\x\r\ndel C:\\y", nullptr, "line break starts a command"},
      {"C:\\x\ty", nullptr, "control character"},
      {"C:\\\xCA\xFD\xBE\xDD\\a&b^c.dll", "\"C:\\\xCA\xFD\xBE\xDD\\a&b^c.dll\"",
       "GBK and shell signs are literal inside quotes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string script = "kept";
    bool ok = AppendCopyBlock(1, script, c.path, "C:\\t");
    if (c.written == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(script, "kept");
      std::string other;
      EXPECT_FALSE(AppendCopyBlock(1, other, "C:\\s", c.path)) << "as target too";
    } else {
      ASSERT_TRUE(ok);
      EXPECT_NE(script.find(std::string("\tCOPY ") + c.written + " \"C:\\t.updnew\" && MOVE"),
                std::string::npos);
    }
  }
  TempFolder tmp;
  std::string script;
  EXPECT_FALSE(WriteRestartScript(script, tmp.Path(), "C:\\\"x.exe"));
  EXPECT_FALSE(test::PathExists(tmp / "updateself.bat"));
  EXPECT_FALSE(WriteRestartScript(script, tmp / "missing/", "C:\\l.exe")) << "no folder";
}

#ifdef _WIN32
TEST(RestartScript, BlocksReplaceTheirTargetsUnderTheCommandInterpreter) {
  TempFolder tmp;
  ASSERT_TRUE(test::WriteFileBytes(tmp / "new 1.dat", "new"));
  ASSERT_TRUE(test::WriteFileBytes(tmp / "old 1.dat", "old"));
  std::string script;
  ASSERT_TRUE(AppendCopyBlock(1, script, tmp / "new 1.dat", tmp / "old 1.dat"));
  ASSERT_TRUE(AppendCopyBlock(2, script, tmp / "new 1.dat", tmp / "not yet\\deeper\\a.dat"));
  ASSERT_TRUE(test::WriteFileBytes(tmp / "blocks.bat", script));
  std::string command = "cmd.exe /c \"" + (tmp / "blocks.bat") + "\"";
  STARTUPINFOA start = {};
  start.cb = sizeof start;
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &start, &process));
  UniqueHandle running(process.hProcess);
  UniqueHandle thread(process.hThread);
  ASSERT_EQ(::WaitForSingleObject(running.Get(), 60000), WAIT_OBJECT_0);
  EXPECT_EQ(ReadFileBytes(tmp / "old 1.dat"), "new");
  EXPECT_EQ(ReadFileBytes(tmp / "new 1.dat"), "new") << "the source stays";
  EXPECT_FALSE(test::PathExists(tmp / "old 1.dat.updnew"));
  EXPECT_EQ(ReadFileBytes(tmp / "not yet\\deeper\\a.dat"), "new") << "its folders made first";
}

TEST(RestartScript, SelfUpdateWritesOneBlockPerRecordAndLogs) {
  TempFolder tmp;
  test::MakeFolders(tmp / "log");
  // Folders() is shared by the whole process, so the test saves it and puts it back in its last
  // line. The checks in between are EXPECT, which do not return early, so that line is reached.
  LocalFolders saved = Folders();
  CopyText(Folders().programFolder, tmp.Path());
  CopyText(Folders().downloadFolder, tmp / "dl\\");
  EXPECT_EQ(WriteSelfUpdateScript({{tmp / "dl\\UpdateDLL.dll", tmp / "UpdateDLL.dll"},
                                   {tmp / "dl\\b.dll", tmp / "sub\\b.dll"}},
                                  tmp / "launcher.exe"),
            1);
  std::string script = ReadFileBytes(tmp / "dl\\updateself.bat");
  EXPECT_NE(
      script.find(":SUCESS2\r\n\r\nSTART \"\" \"" + tmp.Path() + "launcher.exe\" /CONTINUE \r\n"),
      std::string::npos);
  EXPECT_NE(ReadFileBytes(tmp / "log\\update.log").find(msg::kSelfUpdateOk), std::string::npos);

  // The call above left updateself.bat as a file, so it cannot serve as a folder, and the write
  // has to end in 0 and a log entry.
  CopyText(Folders().downloadFolder, tmp / "dl\\updateself.bat\\");  // a file, not a folder
  EXPECT_EQ(WriteSelfUpdateScript({}, tmp / "launcher.exe"), 0);
  EXPECT_NE(ReadFileBytes(tmp / "log\\update.log").find(msg::kSelfUpdateFailed), std::string::npos);
  Folders() = saved;
}
#endif

}  // namespace
}  // namespace upd
