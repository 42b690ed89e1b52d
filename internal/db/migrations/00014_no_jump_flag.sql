-- The "jump" device flag is gone: devices lose it, and pre-auth keys no
-- longer request it (their other flags keep their order).
DELETE FROM device_flags WHERE flag = 'jump';
UPDATE auth_keys
   SET requested_flags = (SELECT json_group_array(value ORDER BY key)
                            FROM json_each(auth_keys.requested_flags)
                           WHERE value IS NOT 'jump')
 WHERE instr(requested_flags, 'jump') > 0;
