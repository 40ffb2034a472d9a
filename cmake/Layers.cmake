# The layers of src/, lowest first, and which layers each may use (its own always). Every layer
# is one static library that links exactly the layers listed here, and cmake/CheckLayers.cmake
# holds every #include of src/ to the same table.
set(KORVALO_LAYERS runtime transport coders message smtp entry udr outbox token check)
set(KORVALO_LAYER_USES_runtime "")
set(KORVALO_LAYER_USES_transport runtime)
set(KORVALO_LAYER_USES_coders runtime)
set(KORVALO_LAYER_USES_message runtime transport coders)
set(KORVALO_LAYER_USES_smtp runtime transport coders message)
set(KORVALO_LAYER_USES_entry runtime transport coders message smtp)
# The external routines of libKorvaloUdr.so, above the entry they call.
set(KORVALO_LAYER_USES_udr runtime transport coders message smtp entry)
# The outbox service (tools/korvalo-outbox); the only layer on Firebird's client library.
set(KORVALO_LAYER_USES_outbox runtime transport coders message smtp entry)
# korvalo-token (tools/korvalo-token): the only layer on libcurl and the JSON library, beside
# outbox; it reads the settings and writes the log through entry.
set(KORVALO_LAYER_USES_token runtime transport coders message smtp entry)
# The administrator's check tool (tools/korvalo-check): the settings, the files and the relay,
# through the classes the mail job uses.
set(KORVALO_LAYER_USES_check runtime transport coders message smtp entry)
# Direct link dependencies (the rest come transitively).
set(KORVALO_LAYER_LINKS_runtime "")
set(KORVALO_LAYER_LINKS_transport runtime)
set(KORVALO_LAYER_LINKS_coders runtime)
set(KORVALO_LAYER_LINKS_message transport coders)
set(KORVALO_LAYER_LINKS_smtp message)
set(KORVALO_LAYER_LINKS_entry smtp)
set(KORVALO_LAYER_LINKS_udr entry)
set(KORVALO_LAYER_LINKS_outbox entry)
set(KORVALO_LAYER_LINKS_token entry)
set(KORVALO_LAYER_LINKS_check entry)
