/*
 * Hands the command line to run_app and exits with its status.
 */
#include "app/app.h"

int main(int argc, char** argv) { return tallyrig::run_app(argc, argv); }
