#pragma once

class QFile;
class QString;

// Tree.txt: reads the current "<v1.04>" format and the older "<v1.03>",
// "<v1.03.1>" and "<header>" ones into associationTree; writes "<v1.04>".
bool LoadTree(QFile& file);
bool WriteTree(QFile& file);
// Writes associationTree to Tree.txt (see SetTreeFilePath) and logs the save.
void SaveTree();
void SetTreeFilePath(const QString& path);
