// The registered phones and the site id: filled from the registry reply at
// start-up, read by the pushes (one per phone) and by the reports and the
// server link (the site id). It is plain data, so that the layers that read it
// need not include the reply's parser.
#pragma once

struct NotiRegistry {
    char fid[5];
    char tokens[5][256];
    int count;
};

extern NotiRegistry g_result;
