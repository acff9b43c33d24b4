// Internals shared by the files of the HTTP module; not for other modules.
#pragma once

// The reason phrase of a status code of the status table, or NULL for any other code.
const char *pu_http_status_phrase(const char *status);
