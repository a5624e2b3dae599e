// Compiled only to carry the shared precompiled Asio header (see CMakeLists.txt).
