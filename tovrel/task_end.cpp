#include "tovrel/task_end.h"

#include "api/finish.h"

TASK_END task_end = {zelka_finish, zelka_finish_message, zelka_temporary_exit};
