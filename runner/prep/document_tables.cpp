/*
 * Keeps the single table set, created on the first call.
 */
#include "runner/prep/document_tables.h"

namespace runner {

DocumentTables& document_tables() {
    static DocumentTables tables;
    return tables;
}

}  // namespace runner
