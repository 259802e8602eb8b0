/*
 * Hands the command line to viewerMain and returns its exit code.
 */
#include "app/ViewerMain.h"

int main(int argc, char** argv)
{
    return viewerMain(argc, argv);
}
