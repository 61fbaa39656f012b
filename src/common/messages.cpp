// Written in UTF-8; the build compiles this file with GBK as its execution character set.
#include "common/messages.h"

namespace upd::msg {

// The extern declarations in the included header give these const arrays external linkage; without
// them each array would be local to this file and its users would not link.
const char kDownloadFileOk[] = "下载文件 %s 到 %s 成功";
const char kDownloadFileFailed[] = "下载文件 %s 到 %s 失败";
const char kInstallFilesFailed[] = "更新文件失败，请重新升级！";
const char kUpdateSucceeded[] = "更新文件成功，恭喜恭喜！";
const char kRestartComputer[] = "为了更新正在使用的文件,请重新启动电脑。";
const char kLocalIndexCorrupt[] =
    "所选择的升级文件夹中的信息文件（index.dat）被破坏了，请通过Internet升级下载正确的文件，"
    "或者通知网络管理员通过Internet升级下载正确的文件。";
const char kDownloadedIndexCorrupt[] =
    "分析下载的升级信息文件时出现错误, 请选择其他的升级服务器重新升级. ";
const char kFileMissingOrCorrupt[] = "文件 %s 不存在或被破坏！";
const char kInstallFileOk[] = "更新 %s 到 %s 成功";
const char kInstallFileOkRestart[] = "更新 %s 到 %s 成功，需要重新启动";
const char kInstallFileFailed[] = "更新 %s 到 %s 失败!请重新升级!";
const char kSelfUpdateOk[] = "升级程序优先更新自身成功！";
const char kSelfUpdateFailed[] =
    "升级程序优先更新自身失败！请先确认存放下载文件的目录是否可写，或者该目录下的UpdateSelf.DAT"
    "是否可被修改，再重新升级！";
// Both arguments are strings, so swapping section and key would still compile and only the log
// would show it.
const char kIndexSectionRefused[] = "索引文件中的段 %s 的 %s 无效，已跳过";

}  // namespace upd::msg
