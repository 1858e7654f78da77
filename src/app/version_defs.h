/* The program's version and the string values of its version resource.
   Plain preprocessor definitions: read by the resource compiler (version.rc)
   and by the C++ code, so both show the same product data. */
#ifndef KORVEL_VERSION_DEFS_H
#define KORVEL_VERSION_DEFS_H

/* The numbers and their text, generated from the project version. */
#include "app/version_number.h"

#define KORVEL_COMPANY_NAME "Brenholt"
#define KORVEL_PRODUCT_NAME "KorvelUpdate"
#define KORVEL_FILE_DESCRIPTION "KorvelUpdate"
#define KORVEL_INTERNAL_NAME "KorvelUpdate"
#define KORVEL_ORIGINAL_FILENAME "KorvelUpdate.EXE"
#define KORVEL_LEGAL_COPYRIGHT "Copyright (C) Brenholt. All rights reserved."

/* String table key: US English, Unicode code page. */
#define KORVEL_VERSION_LANGUAGE 0x0409
#define KORVEL_VERSION_CODEPAGE 0x04B0
#define KORVEL_VERSION_FLAGS_MASK 0x3F
#define KORVEL_VERSION_FLAGS 0x0

#endif
