// Plug-ins that a host agent must refuse, for the OES end-to-end tests (copied into an
// installation tree under a plug-in's name). Built twice: with OES_BAD_PLUGIN_UNBOUND it
// needs a function no agent defines, so that loading it with immediate binding fails;
// without, it loads but has none of the entry points a host looks for.
extern "C" {

#if defined(OES_BAD_PLUGIN_UNBOUND)
int OesE2eFunctionNoAgentDefines(void);
int OesE2eBadPluginEntry(void) { return OesE2eFunctionNoAgentDefines(); }
#else
int OesE2eBadPluginEntry(void) { return 0; }
#endif

}  // extern "C"
