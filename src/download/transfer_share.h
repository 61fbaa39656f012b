// What the transfers of several download workers have in common within a run: one speed limit
// and meter, one listing of the download folders, one memory of the servers found below the
// rate floor and of the form the server names files in.
#pragma once

#include "env/folder_listing.h"
#include "net/name_form_memory.h"
#include "net/transfer_guard.h"
#include "net/transfer_pace.h"

namespace upd {

struct TransferShare {
  TransferPace pace;
  FolderListing listing;
  SlowServers slowServers;
  NameFormMemory nameForm;
  LearntNameForms ftpNameForms;

  // A run begins: its folders are listed again, UTF-8 names are tried first again and every
  // server gets its chance again.
  void BeginRun() {
    listing.Clear();
    nameForm.Reset();
    ftpNameForms.Forget();
    slowServers.Forget();
  }
};

}  // namespace upd
