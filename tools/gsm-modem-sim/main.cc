// gsm-modem-sim: the simulator as a program, for demonstrations and scripts.
#include <signal.h>
#include <stdio.h>

#include <string>

#include "gsm_modem_sim.h"
#include "sim_options.h"

int main(int argc, char** argv) {
  gsmsim::Options options;
  bool help = false;
  std::string error;
  if (!gsmsim::ParseCommandLine(argc, argv, &options, &help, &error)) {
    fprintf(stderr, "gsm-modem-sim: %s\n%s", error.c_str(), gsmsim::UsageText());
    return 2;
  }
  if (help) {
    fputs(gsmsim::UsageText(), stdout);
    return 0;
  }
  // Blocked before the serving thread exists, so only sigwait() below sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  gsmsim::Simulator sim(options);
  if (!sim.Start(&error)) {
    fprintf(stderr, "gsm-modem-sim: %s\n", error.c_str());
    return 1;
  }
  printf("%s\n", sim.device_path().c_str());
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  sim.Stop();  // removes the link
  return 0;
}
