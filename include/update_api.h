/*
 * Public contract of UpdateDLL.dll for game launchers (C and C++, MSVC and mingw).
 *
 * The launcher fills one UpdateInitParams block, passes it by value to Update_Init, then runs
 * updates with Update_Start (or Update_Recover) on the same thread. Update_Cancel,
 * Update_SpeedLimit and Update_GetCurSpeed may be called from another thread during a run.
 * Texts are zero-terminated strings of the system's ANSI code page; integers are 32-bit.
 */
#ifndef UPDATE_API_H_
#define UPDATE_API_H_

/* The contract is aligned by hand, in columns that show the layout of the block. */
/* clang-format off */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_CALL __stdcall

/* Callback: runs on the launcher's thread. For the messages marked "stop" below a nonzero
 * result asks the library to stop the run; other results are ignored. The parameter is a
 * number or a pointer, by message. */
typedef int(UPDATE_CALL* UpdateNotifyCallback)(unsigned int message, int param);

#pragma pack(push, 4)

typedef struct UpdateInitParams {
  char versionSection[260];   /* section of "version.cfg" holding the client's version */
  int reserved1;
  int reserved2;
  int requestedVersion;       /* resource version asked for, 0 for none */
  int clientProtocol;         /* installed client's protocol number; negative skips lookup */
  int speedLimit;             /* bytes per second; 0 keeps the default */
  int packageMode;            /* 1 base, 2 update, 3 no packages */
  int sourceMode;             /* 1: files already lie in downloadFolder */
  int maxAttempts;            /* attempts per file download */
  char serverUrl[260];        /* ends with "/" */
  int retryForever;
  int reserved3;
  int holdRun;                /* nonzero: Update_Start only reports the state code */
  char reserved4[260];
  char downloadFolder[260];   /* ends with "\" */
  char programFolder[260];    /* ends with "\"; value of %PROGRAMDIR% */
  char launcherName[260];     /* launcher's file name inside programFolder */
  UpdateNotifyCallback notify;
  int proxyMode;              /* 0 none, 1 system settings, 2 the proxy below */
  int proxyType;              /* 1..5 with proxyMode 2 */
  char proxyHost[100];
  int proxyPort;
  int reserved5;
  char proxyUser[100];
  char proxyPassword[100];
  int logEnabled;             /* nonzero: write log\update.log */
} UpdateInitParams;

/* Passed by pointer with UPDATE_MSG_TRANSFER_PROGRESS; valid only during the call. */
typedef struct DownloadProgressInfo {
  char fileName[260];
  unsigned int totalSize;
  unsigned int received;
} DownloadProgressInfo;

#pragma pack(pop)

/* Layout checks that C89 compilers accept too: a negative array size fails the build. */
#define UPDATE_API_ASSERT(name, cond) typedef char update_api_assert_##name[(cond) ? 1 : -1]
UPDATE_API_ASSERT(size, sizeof(UpdateInitParams) == 1928);
UPDATE_API_ASSERT(versionSection, offsetof(UpdateInitParams, versionSection) == 0);
UPDATE_API_ASSERT(reserved1, offsetof(UpdateInitParams, reserved1) == 260);
UPDATE_API_ASSERT(reserved2, offsetof(UpdateInitParams, reserved2) == 264);
UPDATE_API_ASSERT(requestedVersion, offsetof(UpdateInitParams, requestedVersion) == 268);
UPDATE_API_ASSERT(clientProtocol, offsetof(UpdateInitParams, clientProtocol) == 272);
UPDATE_API_ASSERT(speedLimit, offsetof(UpdateInitParams, speedLimit) == 276);
UPDATE_API_ASSERT(packageMode, offsetof(UpdateInitParams, packageMode) == 280);
UPDATE_API_ASSERT(sourceMode, offsetof(UpdateInitParams, sourceMode) == 284);
UPDATE_API_ASSERT(maxAttempts, offsetof(UpdateInitParams, maxAttempts) == 288);
UPDATE_API_ASSERT(serverUrl, offsetof(UpdateInitParams, serverUrl) == 292);
UPDATE_API_ASSERT(retryForever, offsetof(UpdateInitParams, retryForever) == 552);
UPDATE_API_ASSERT(reserved3, offsetof(UpdateInitParams, reserved3) == 556);
UPDATE_API_ASSERT(holdRun, offsetof(UpdateInitParams, holdRun) == 560);
UPDATE_API_ASSERT(reserved4, offsetof(UpdateInitParams, reserved4) == 564);
UPDATE_API_ASSERT(downloadFolder, offsetof(UpdateInitParams, downloadFolder) == 824);
UPDATE_API_ASSERT(programFolder, offsetof(UpdateInitParams, programFolder) == 1084);
UPDATE_API_ASSERT(launcherName, offsetof(UpdateInitParams, launcherName) == 1344);
UPDATE_API_ASSERT(notify, offsetof(UpdateInitParams, notify) == 1604);
UPDATE_API_ASSERT(proxyMode, offsetof(UpdateInitParams, proxyMode) == 1608);
UPDATE_API_ASSERT(proxyType, offsetof(UpdateInitParams, proxyType) == 1612);
UPDATE_API_ASSERT(proxyHost, offsetof(UpdateInitParams, proxyHost) == 1616);
UPDATE_API_ASSERT(proxyPort, offsetof(UpdateInitParams, proxyPort) == 1716);
UPDATE_API_ASSERT(reserved5, offsetof(UpdateInitParams, reserved5) == 1720);
UPDATE_API_ASSERT(proxyUser, offsetof(UpdateInitParams, proxyUser) == 1724);
UPDATE_API_ASSERT(proxyPassword, offsetof(UpdateInitParams, proxyPassword) == 1824);
UPDATE_API_ASSERT(logEnabled, offsetof(UpdateInitParams, logEnabled) == 1924);
UPDATE_API_ASSERT(progressInfo, sizeof(DownloadProgressInfo) == 268);

/* Callback message numbers. */
enum UpdateMessage {
  UPDATE_MSG_INIT = 1,                /* 0: window and network up; 100: Init succeeded */
  UPDATE_MSG_START = 2,               /* 0: run starts (stop); 100: session ready */
  UPDATE_MSG_INDEX = 3,               /* 0: descriptors / index phase (stop); 100: files to update */
  UPDATE_MSG_DOWNLOAD = 4,            /* 0: downloads start (stop); 0..99 percent (stop); 100 done */
  UPDATE_MSG_TRANSFER_PROGRESS = 5,   /* DownloadProgressInfo* */
  UPDATE_MSG_INSTALL = 6,             /* 0: before installation (stop); 100: installed */
  UPDATE_MSG_FULL_CLIENT_NEEDED = 22, /* char* (260 bytes): client too old */
  UPDATE_MSG_CLIENT_NEWER = 24,       /* 0: client newer than the server's index */
  UPDATE_MSG_RUN_BEFORE = 25,         /* char*: the index's "RunBefore" (stop) */
  UPDATE_MSG_RUN_AFTER = 32,          /* char*: the index's "RunAfter" (stop) */
  UPDATE_MSG_RECORD_COUNT = 33        /* number of file records in the index */
};

/* Message parameters that mark the start and the end of a phase. */
enum { UPDATE_PHASE_BEGIN = 0, UPDATE_PHASE_END = 100 };

/* Results of Update_Start / Update_Recover (also the session's state codes). */
enum UpdateResult {
  UPDATE_RESULT_NOT_INITIALISED = 0,
  UPDATE_RESULT_HELD = 1,
  UPDATE_RESULT_DESCRIPTOR_FAILED = 2,
  UPDATE_RESULT_CANCELLED_BEFORE_INDEX = 3,
  UPDATE_RESULT_INDEX_FAILED = 4,
  UPDATE_RESULT_CANCELLED_IN_DOWNLOAD = 5,
  UPDATE_RESULT_DOWNLOAD_FAILED = 7,
  UPDATE_RESULT_INSTALL_FAILED = 9,
  UPDATE_RESULT_DONE = 10,
  UPDATE_RESULT_DONE_AFTER_REBOOT = 11,
  UPDATE_RESULT_STOPPED_BY_HOST = 20,
  UPDATE_RESULT_DONE_BY_SCRIPT = 21,
  UPDATE_RESULT_INSTALL_REFUSED = 25,
  UPDATE_RESULT_PACKAGE_OTHER = 26,
  UPDATE_RESULT_NO_VERSION_FOR_PROTOCOL = 27,
  UPDATE_RESULT_CLIENT_TOO_OLD = 100,
  UPDATE_RESULT_CLIENT_NEWER = 102
};

/* The seven exports (undecorated names). */
int UPDATE_CALL Update_Init(UpdateInitParams params);
int UPDATE_CALL Update_UnInit(void);
int UPDATE_CALL Update_Start(void);
int UPDATE_CALL Update_Recover(int a, int b, int c, int d);
int UPDATE_CALL Update_Cancel(void);
int UPDATE_CALL Update_SpeedLimit(int bytesPerSecond);
int UPDATE_CALL Update_GetCurSpeed(void);

/* Pointer types for launchers that bind with GetProcAddress. */
typedef int(UPDATE_CALL* Update_InitFn)(UpdateInitParams params);
typedef int(UPDATE_CALL* Update_UnInitFn)(void);
typedef int(UPDATE_CALL* Update_StartFn)(void);
typedef int(UPDATE_CALL* Update_RecoverFn)(int a, int b, int c, int d);
typedef int(UPDATE_CALL* Update_CancelFn)(void);
typedef int(UPDATE_CALL* Update_SpeedLimitFn)(int bytesPerSecond);
typedef int(UPDATE_CALL* Update_GetCurSpeedFn)(void);

#ifdef __cplusplus
}
#endif

/* clang-format on */

#endif /* UPDATE_API_H_ */
