// A stand-in for a helper program the publishing tool runs: it reads all of its input, then tells
// on its error stream how many bytes came and each argument on a line of its own, writes a line to
// its standard output (which the tool discards), and ends with the status its first argument names.
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::cout << "to standard output\n";
  std::cerr << "read " << input.size() << " bytes\n";
  for (int i = 1; i < argc; ++i) std::cerr << "[" << argv[i] << "]\n";
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
