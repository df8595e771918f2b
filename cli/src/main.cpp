/*
 * Runs the program on the standard streams, noting whether input is a terminal.
 */
#include "driver.hpp"

#include <iostream>
#include <unistd.h>

int main(int argc, char** argv) {
  return velk::cli::run(argc, argv, std::cout, std::cerr,
                        velk::cli::Terminal{std::cin, ::isatty(STDIN_FILENO) == 1});
}
