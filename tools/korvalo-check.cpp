// korvalo-check: what SendMail would use and meet (settings, files, the relay), without sending
// mail. The work is in src/check/CheckTool.h.
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "check/CheckTool.h"

int main(int argc, char** argv) {
    // A relay that closes while a command is written must not end the check by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    return korvalo::CheckMain(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                              std::cerr);
}
