// language-control: reads or sets the language of the media server's category titles through
// the vendor ContentDirectory actions X_GetLanguage and X_SetLanguage.
#pragma once

// Runs the program on its command line: control_url (g[et]|s[et]) [(en|ja)]; the exit status.
int language_control_main(int argc, char **argv);
