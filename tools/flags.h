// Command-line options that several command families share: --reuse.
#pragma once

namespace CLI {
class App;
}

// Adds --reuse to a writing verb: freed sectors of the image are handed out again.
void add_reuse_flag(CLI::App* verb, bool& reuse);
