#include "driver.hpp"

#include <iostream>

int main(int argc, char** argv) { return velk::cli::run(argc, argv, std::cout, std::cerr); }
