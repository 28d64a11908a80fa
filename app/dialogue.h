// The demo's prompt-and-answer dialogue: file prompt, WRITE, READ and SAVE for each workbook.
#pragma once

namespace kalvex {

// Runs the dialogue until the file prompt gets an empty answer (or the input ends).
void RunDialogue();

}  // namespace kalvex
