
Subjects incorporated to date: 001
Data file started on machine vm

**********************************************************************
Subject 1, 01/04/2027 16:11:21 on vm, refresh 16.67ms
Item 1
 600.00,+Right Shift 700.00,-Right Shift
Item 2
 600.00,+Left Shift 700.00,-Left Shift
