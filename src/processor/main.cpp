// ravlo-processor: the nightly processor. One guarded live run over the archive, then exit.
#include <iostream>
#include <string>
#include <vector>

#include "processor/command_line.h"

namespace ravlo {

int ravlo_processor_entry(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return live_processor_main(arguments, std::cout, std::cerr);
}

}  // namespace ravlo

int main(int argc, char** argv) { return ravlo::ravlo_processor_entry(argc, argv); }
