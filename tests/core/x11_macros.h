/* The short macros X11's headers define, which a host may have in scope
 * before it includes ours. */
#ifndef GPUSAMPLER_TESTS_X11_MACROS_H
#define GPUSAMPLER_TESTS_X11_MACROS_H

#define Success 0
#define Status int
#define Bool int
#define True 1
#define False 0
#define None 0L

#endif
