/* The public header must compile as C: the layout checks are part of it. */
#include "update_api.h"

int UpdateApiHeaderCompilesAsC(void) {
  UpdateInitParams params;
  params.logEnabled = 1;
  return (int)sizeof(params) + params.logEnabled + UPDATE_RESULT_DONE + UPDATE_MSG_INIT;
}
