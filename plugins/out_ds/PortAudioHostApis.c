/* The host APIs of the PortAudio linked into out_ds on Linux: ALSA alone.
 *
 * PortAudio's archive takes its list of host APIs from this one symbol; with
 * it defined here, the archive's own list (ALSA, JACK and OSS) is not linked,
 * nor JACK's library with it. Without a sound server the output only needs
 * ALSA's default device. */
#include <stddef.h>

typedef int PaError;
typedef int PaHostApiIndex;
struct PaUtilHostApiRepresentation;
typedef PaError PaUtilHostApiInitializer(struct PaUtilHostApiRepresentation**, PaHostApiIndex);

PaError PaAlsa_Initialize(struct PaUtilHostApiRepresentation**, PaHostApiIndex);

__attribute__((visibility("hidden"))) PaUtilHostApiInitializer* paHostApiInitializers[] = {
    PaAlsa_Initialize, NULL};
