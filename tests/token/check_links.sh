#!/bin/sh
# The modules a database server loads (libKorvalo.so, libKorvaloUdr.so) link neither libcurl nor
# the JSON library, and hold none of their code; korvalo-token, which does use them, shows both
# in the same checks, so the checks see what they look for.
#   check_links.sh BUILD_DIR
set -u
bin=$1
fail=0
if ! ldd "$bin/korvalo-token" | grep -q 'libcurl'; then
    echo "korvalo-token: ldd shows no libcurl"
    fail=1
fi
if ! nm -C "$bin/korvalo-token" | grep -q 'nlohmann::'; then
    echo "korvalo-token: no nlohmann-json code"
    fail=1
fi
for lib in libKorvalo.so libKorvaloUdr.so; do
    if ldd "$bin/$lib" | grep -Ei 'curl|json'; then
        echo "$lib: links the libraries above"
        fail=1
    fi
    if nm -C "$bin/$lib" | grep -Ei 'nlohmann::|curl_easy' | head -3 | grep .; then
        echo "$lib: holds the code above"
        fail=1
    fi
done
[ "$fail" = 0 ] && echo "libKorvalo.so and libKorvaloUdr.so: no libcurl, no JSON library"
exit "$fail"
