// Prints the texts of the updater's option table, one a line, so shell tests
// can hold what they check against the table itself.
#include <cstdio>

#include "Options.h"

int main()
{
    for (const SOption* row = UPDATER_OPTIONS; row->nId != SO_END_ID; ++row) {
        printf("%s\n", row->pszArg);
    }
    return 0;
}
