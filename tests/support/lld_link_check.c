/* Linked against the shipped import library by an MSVC-style linker (lld-link, with its default
 * /safeseh) and no C library: every export referenced through the header's prototypes. */
#include "update_api.h"

int __stdcall mainCRTStartup(void) {
  Update_InitFn init = Update_Init;
  return (init != 0) + Update_UnInit() + Update_Start() + Update_Recover(0, 0, 0, 0) +
         Update_Cancel() + Update_SpeedLimit(1) + Update_GetCurSpeed();
}
