#include "app/main.h"

int main(int argc, char** argv) { return morvik::app::Main(argc, argv); }
