// Holds a COM port as another program would (opened without sharing) until
// its standard input ends, so that the tool meets a port in use. Writes
// "pronto" to standard output once the port is held.
//   port_holder.exe COM7
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: port_holder.exe COMn\n");
        return 2;
    }
    const std::string path = std::string("\\\\.\\") + argv[1];
    HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "port_holder: %s does not open (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    std::puts("pronto");
    std::fflush(stdout);
    char ignored = 0;
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &ignored, 1, &n, nullptr) && n > 0) {}
    CloseHandle(port);
    return 0;
}
