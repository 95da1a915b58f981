// msgshift: files every received netmail message in the hold directory.
#include "main/run_state.h"
#include "platform/posix_platform.h"

int main(int argc, char** argv) {
  msgshift::PosixPlatform platform(argc, argv);
  msgshift::RunState run(platform);
  run.Run();
}
