// Holds a file open as a running game holds its files (reading and writing shared, deleting
// and renaming not), until a second file appears: another process in the way of a switch.
//   hold_file.exe FILE RELEASE_MARK
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  HANDLE file = ::CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  std::printf("held\n");
  std::fflush(stdout);
  // Bounded: ten minutes at most, whatever the test does.
  for (int i = 0; i < 12000 && ::GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES; ++i) {
    ::Sleep(50);
  }
  ::CloseHandle(file);
  return 0;
}
