// Names the file this process runs from once told to (a line on standard
// input), or "none": the program image tests move that file away between.
#include <iostream>
#include <string>

#include "platform/program_image.hpp"

int main() {
    std::string line;
    std::getline(std::cin, line);
    auto program = platform::running_program();
    std::cout << (program ? program->string() : std::string("none")) << std::endl;
}
