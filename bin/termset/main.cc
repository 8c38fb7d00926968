int termset_main(int argc, char** argv);

int main(int argc, char** argv) { return termset_main(argc, argv); }
