// Export and calling-convention macro for the plug-ins' entry points; every
// other symbol of a plug-in stays hidden.
#pragma once

#if defined(_WIN32)
#define WB_EXPORT extern "C" __declspec(dllexport)
#else
#define WB_EXPORT extern "C" __attribute__((visibility("default")))
#endif
