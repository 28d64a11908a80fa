// Entry of the console demo: runs the dialogue; running out of memory anywhere stops the
// program with the "Insufficient memory" message.
#include <new>

#include "app/console.h"
#include "app/dialogue.h"

int main() {
    try {
        kalvex::RunDialogue();
    } catch (const std::bad_alloc&) {
        kalvex::FatalError(kalvex::InsufficientMemory);
    }
    kalvex::ResetTextColor();
    return 0;
}
