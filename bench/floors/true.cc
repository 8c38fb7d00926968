// The cost of starting a process and doing nothing.
int main() { return 0; }
