/* The public header is plain C. */
#include "wb_abi.h"

int wb_abi_header_c_words(void);
int wb_abi_header_c_words(void) { return (int)(sizeof(WBModuleStruct) / sizeof(WBWord)); }
