// TARVENprocessor: the batch processor's window.
#include "App.h"

wxIMPLEMENT_APP(CTARVENprocessorApp);
