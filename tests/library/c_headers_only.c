/* The installed headers on their own, in strict C99 with no feature-test
 * macros and in an order that relies on none of them including another. */
#include "riz/daemon/derurodaz.h"
#include "riz/daemon/wddparms.h"
#include "riz/dll/vorude.h"

int c_headers_handle_size(void);

int c_headers_handle_size(void) {
    return (int)sizeof(WatchdogHandle);
}
