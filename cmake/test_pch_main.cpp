// The owner of the test binaries' precompiled header (cmake/Quorvel.cmake).
int main() { return 0; }
