// PelmoraAmp is assembled from its static areas (see CMakeLists.txt); this
// unit only gives the shared library target a source of its own.
