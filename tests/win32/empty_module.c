/* A module with nothing in it, built by tests/win32/cli_test.sh as a DLL or a
 * program of either width: a ziduve.dll or iniparser.dll of the wrong width
 * or without the functions, a host program of the other width. */
int main(void) { return 0; }
