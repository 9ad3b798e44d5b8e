-- Statements whose cut depends on PostgreSQL's own rules (the last one is left open on purpose).
SELECT 5 # 3;
SELECT 2;
/* outer /* inner */ SELECT 1; */
SELECT 2;
SELECT 'C:\';
SELECT 2;
SELECT 'x';
SELECT U&'!0041\' UESCAPE '!';
SELECT 2;
SELECT 'x';
SELECT E'it\'s; fine'; SELECT 2;
SELECT B'01', X'0F'; SELECT N'a\'; SELECT 3;
SELECT 1.5e3, .5, 1e-3;SELECT 5;
SELECT '{"a":1}'::jsonb #>> '{a}'; SELECT 6;
SELECT 1 `;` 2; SELECT 7;
SELECT $$a;b$$, $x$ $$ ; $x$, $1 ; SELECT 8;
SELECT "we;ird""name" FROM t; SELECT U&"d\0061t;a" FROM t;
SELECT 1 --- comment ; here
; SELECT 9;
SELECT 1 */* c */ 2; SELECT 10;
SELECT 1 /* a /* b /* c */ d */ e ; */ ; SELECT 11;
CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT CASE WHEN true THEN 1 END; END; SELECT 12;
CREATE RULE r AS ON INSERT TO t DO ALSO (INSERT INTO u VALUES (1); INSERT INTO u VALUES (2)); SELECT 13;
SELECT 'a' 'b'; SELECT 'a'
'b'; SELECT 14;
SELECT x$y$z; SELECT 15;
SELECT 1;-- note ; here
SELECT 16; /* trailing ; */
SELECT 17 -- note
;
SELECT $a$ $b$ ; $a$; SELECT 18;
SELECT e'\\'; SELECT 19;
SELECT 'a\\'';'; SELECT 20;
SELECT ?#| ; SELECT 21;
SELECT 1E'\''; SELECT 4;
SELECT 5;
