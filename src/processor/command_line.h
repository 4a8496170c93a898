#pragma once
// The command line of ravlo-processor: `--database PATH` (else the local configuration's
// database) and `--dry-run`. One live run; the run result goes to standard output as
// indented JSON.
#include <ostream>
#include <string>
#include <vector>

namespace ravlo {

// The processor program's command line (without the program name). Prints the run result
// to `out`, errors and usage to `err`; returns the exit code: 0 for "complete" and
// "stopped", 1 for "completed_with_failures", "skipped" and any error, 2 for a bad command
// line or when no database is given and no local configuration exists.
int live_processor_main(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace ravlo
