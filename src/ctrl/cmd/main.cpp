// The ferrow executable: every role (command, daemon, transporter) starts here.

#include "ctrl/commands.h"
#include "ctrl/process_settings.h"
#include "ctrl/register.h"
#include "log/log.h"

int main(int argc, char** argv) {
  // Early messages go to <executable dir>/log/ferrow.log until a run mode
  // configures its own file.
  ferrow::log::Configure(nullptr, "ferrow");
  ferrow::ctrl::RegisterAll();
  ferrow::ctrl::LogTestOverrides();
  return ferrow::ctrl::Execute(argc, argv);
}
