// A stubborn agent: ignores SIGTERM and starts two children that ignore it
// too, one in its own process group and one in a new session. Writes
// "<group child> <session child>\n" to the file named by its first argument
// (written whole through a rename), then waits to be killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  ::signal(SIGTERM, SIG_IGN);
  const pid_t in_group = ::fork();
  if (in_group == 0) {
    for (;;) ::pause();
  }
  // The pids are written only once the second child leads its own session.
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t in_session = ::fork();
  if (in_session == 0) {
    ::setsid();
    ::close(ready[0]);
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte;
  while (::read(ready[0], &byte, 1) > 0) {
  }
  ::close(ready[0]);
  if (argc > 1) {
    const std::string path = argv[1];
    const std::string tmp = path + ".part";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fprintf(f, "%d %d\n", static_cast<int>(in_group), static_cast<int>(in_session));
      std::fclose(f);
      std::rename(tmp.c_str(), path.c_str());
    }
  }
  for (;;) ::pause();
}
