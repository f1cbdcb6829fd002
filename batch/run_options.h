// What a run does with each of its jobs, set by the owner before it starts.
#pragma once

struct RunOptions {
    bool verify = false;               // convert in memory, convert back, compare, then write
    bool ignoreWarnings = false;       // a conversion that ends with a warning succeeds
    bool discardMetadata = false;      // drop metadata segments when compressing
    bool createOutputFolders = false;  // make the output's folder (and parents) first
    bool integrityCheck = false;       // TVK outputs carry a hash of their JPEG
};
