// TARVENprocessor: the batch processor's window.
#include "App.h"

wxIMPLEMENT_APP_NO_MAIN(CTARVENprocessorApp);

int main(int argc, char** argv)
{
    CTARVENprocessorApp::KeepArguments(argc, argv);
    return wxEntry(argc, argv);
}
