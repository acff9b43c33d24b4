// share-control: one vendor ContentDirectory action about shared folders, shared file types or
// synchronisation sent to the media server on the box, its outputs printed, then "SUCCESS".
#pragma once

// Runs the program on its command line: control_url action_name [args..]; the exit status.
int share_control_main(int argc, char **argv);
