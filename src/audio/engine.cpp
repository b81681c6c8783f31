#include "audio/bass.h"

BOOL BASS_Init(int, DWORD, DWORD, void*, const void*) { return 0; }
BOOL BASS_SetConfig(DWORD, DWORD) { return 0; }
HSTREAM BASS_StreamCreate(DWORD, DWORD, DWORD, STREAMPROC*, void*) { return 0; }
HENCODE BASS_Encode_Start(DWORD, const char*, DWORD, ENCODEPROC*, void*) { return 0; }
BOOL BASS_ChannelPlay(DWORD, BOOL) { return 0; }
DWORD BASS_StreamPutData(HSTREAM, const void*, DWORD) { return DWORD(-1); }
DWORD BASS_ChannelGetLevel(DWORD) { return DWORD(-1); }
BOOL BASS_StreamFree(HSTREAM) { return 0; }
std::string BASS_Encode_GetStartError() { return {}; }
BOOL BASS_Encode_SetNotify(HENCODE, ENCODENOTIFYPROC*, void*) { return 0; }
std::string BASS_Encode_GetErrorText(HENCODE) { return {}; }
DWORD BASS_StreamGetBacklog(HSTREAM) { return DWORD(-1); }
