/*
 * Entry point: hands the arguments after the program name to run.
 */
#include <iostream>

#include "pack_cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return korvel::pack::run(args, std::cout, std::cerr);
}
