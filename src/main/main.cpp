#include "main/startup.h"

int main(int argc, char** argv) { return vellumark::run(argc, argv); }
