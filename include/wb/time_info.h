/*
 * The host's transport record, answered by HC_GET_TIME_INFO.
 */
#ifndef WB_TIME_INFO_H
#define WB_TIME_INFO_H

#include "words.h"

#ifdef __cplusplus
extern "C" {
#endif

/* WBTimeInfo.flags bits, and the field mask of an HC_GET_TIME_INFO request. */
enum {
    WB_TIME_PLAYING = 0x2,
    WB_TIME_PPQ_VALID = 0x200,
    WB_TIME_TEMPO_VALID = 0x400,
    WB_TIME_SIG_VALID = 0x2000
};

/* Not a word record: the same byte layout on every target.  The host owns
 * it; a module reads it before its next host call. */
typedef struct WBTimeInfo {
    double samplePos;
    double sampleRate;
    double nanoSeconds;
    double ppqPos;      /* quarter notes since song start */
    double tempo;       /* beats per minute */
    double barStartPos; /* ppq position of the current bar's start */
    double cycleStartPos;
    double cycleEndPos;
    int32_t timeSigNumerator;
    int32_t timeSigDenominator;
    int32_t smpteOffset;
    int32_t smpteFrameRate;
    int32_t samplesToNextClock;
    int32_t flags; /* WB_TIME_* */
} WBTimeInfo;
WB_STATIC_ASSERT(offsetof(WBTimeInfo, ppqPos) == 24, "ppqPos at 24");
WB_STATIC_ASSERT(offsetof(WBTimeInfo, cycleEndPos) == 56, "cycleEndPos at 56");
WB_STATIC_ASSERT(offsetof(WBTimeInfo, timeSigNumerator) == 64, "numerator at 64");
WB_STATIC_ASSERT(offsetof(WBTimeInfo, flags) == 84, "flags at 84");
WB_STATIC_ASSERT(sizeof(WBTimeInfo) == 88, "time info is 88 bytes");

#ifdef __cplusplus
}
#endif

#endif /* WB_TIME_INFO_H */
